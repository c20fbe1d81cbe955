(function(){
var ul=document.getElementById('pics'),tools=document.getElementById('tools');
if(!ul||!tools)return;
tools.hidden=false;
var all=window.vantorilRecords||null,page=+ul.getAttribute('data-page');
var items=Array.prototype.slice.call(ul.children);
var key=document.getElementById('key'),desc=document.getElementById('desc');
var q=document.getElementById('q'),shown=document.getElementById('shown');
var more=document.getElementById('more'),limit=500,showing=0,picked=null;
if(!all&&document.querySelector('nav.pages a')){
document.getElementById('keyt').textContent='Sort this page by';
document.getElementById('qt').textContent='Names on this page containing';}
var col={x:2,y:3,r:4,a:5,b:11},heads=[['X_Balance','x'],['Y_Balance','y'],
['Rect_Balance','r'],['Average_Br-s','a']],ms=ul.getAttribute('data-measures');
(ms?ms.split(','):[]).forEach(function(m,i){col[m]=12+i;heads.push([m,m]);});
function val(li,k){var v=li.getAttribute('data-'+k);return v===null||v===''?null:+v;}
function order(x,y,d){if(x===null||y===null)return x===y?0:x===null?1:-1;return x===y?0:d*(x-y);}
function pageName(p){return p===1?'index.html':'page'+p+'.html';}
function fig(v){var a=Math.abs(v),s=a.toFixed(4),e=a.toFixed(30),d=e.indexOf('.');
if(/^50*$/.test(e.slice(d+5))&&+e.charAt(d+4)%2===0)s=e.slice(0,d+5);
return (v<0&&/[1-9]/.test(s)?'-':'')+s;}
function el(tag,cls,text){var e=document.createElement(tag);if(cls)e.className=cls;
if(text!==undefined)e.textContent=text;return e;}
var own={};items.forEach(function(li){own[li.id]=li;});
function make(r){
if(own['p'+r[0]])return own['p'+r[0]];
var li=el('li'),a=el('a','t');li.id='p'+r[0];li.setAttribute('data-i',r[0]);
if(r[2]!==null)heads.forEach(function(h){if(r[col[h[1]]]!==null)
li.setAttribute('data-'+h[1],r[col[h[1]]]);});
a.href=(r[1]===page?'':pageName(r[1]))+'#p'+r[0];
if(r[6]){var img=el('img');img.src='thumbs/'+r[0]+'.jpg';img.width=r[6];img.height=r[7];
img.alt='';img.loading='lazy';a.appendChild(img);}
li.appendChild(a);
var n=el('div','n',r[8]);if(r[9]!==r[8])n.title=r[9];li.appendChild(n);
if(r[2]!==null){var t=el('table','f');
heads.forEach(function(h){var v=r[col[h[1]]],tr=el('tr');tr.appendChild(el('th','',h[0]));
tr.appendChild(el('td','',v===null?'\u2013':fig(v)));t.appendChild(tr);});li.appendChild(t);}
else if(r[10])li.appendChild(el('p','why',r[10]));
return li;}
function summary(v){var n=v.length,s={count:n};if(!n)return s;var sum=0,i;
for(i=0;i<n;i++)sum+=v[i];s.mean=sum/n;
if(n>1){var sq=0;for(i=0;i<n;i++)sq+=(v[i]-s.mean)*(v[i]-s.mean);s.sd=Math.sqrt(sq/(n-1));}
v=v.slice().sort(function(a,b){return a-b;});
function at(p){var pos=p*(n-1),k=Math.floor(pos),t=pos-k;if(k+1>=n)return v[k];
var a=v[k],b=v[k+1];return t>=0.5?b-(b-a)*(1-t):a+(b-a)*t;}
s.min=v[0];s.q1=at(0.25);s.median=at(0.5);s.q3=at(0.75);s.max=v[n-1];return s;}
function values(recs,k){var c=col[k],v=[];recs.forEach(function(r){
if(r[c]!==null&&r[c]!==undefined)v.push(r[c]);});return v;}
function plots(recs){
var sum=document.getElementById('summary');
if(sum){var keys=Array.prototype.map.call(sum.querySelectorAll('th[data-key]'),
function(th){return th.getAttribute('data-key');}),got=keys.map(function(k){
return summary(values(recs,k));});
Array.prototype.forEach.call(sum.querySelectorAll('tr[data-stat]'),function(tr){
var st=tr.getAttribute('data-stat'),td=tr.querySelectorAll('td');
got.forEach(function(s,j){var v=s[st];td[j].textContent=st==='count'?String(v):
v===undefined?'':fig(v);});});}
Array.prototype.forEach.call(document.querySelectorAll('svg.hist'),function(svg){
var rg=svg.getAttribute('data-range').split(' '),lo=+rg[0],hi=+rg[1],
bars=svg.querySelectorAll('rect.bar'),nb=bars.length,c=[],most=1,b;
for(b=0;b<nb;b++)c.push(0);
values(recs,svg.getAttribute('data-key')).forEach(function(v){var x=(v-lo)/(hi-lo)*nb;
c[!(x>=0)?0:x>=nb?nb-1:Math.floor(x)]++;});
c.forEach(function(n){if(n>most)most=n;});
for(b=0;b<nb;b++){var h=160*c[b]/most,t=bars[b].querySelector('title');
bars[b].setAttribute('y',(172-h).toFixed(1));bars[b].setAttribute('height',h.toFixed(1));
t.textContent=t.textContent.replace(/\d+$/,String(c[b]));}
svg.querySelector('text.most').textContent=String(most);});
var sc=document.getElementById('scatter');if(!sc)return;
var keep={};recs.forEach(function(r){keep[r[0]]=1;});
Array.prototype.forEach.call(sc.querySelectorAll('a[data-i]'),function(a){
a.style.display=keep[a.getAttribute('data-i')]?'':'none';});
var img=sc.querySelector('image'),old=sc.querySelector('path.kept');if(old)sc.removeChild(old);
if(!img)return;
var whole=recs.length===all.items.length;img.style.display=whole?'':'none';if(whole)return;
var vw=sc.getAttribute('data-view').split(' '),x0=+vw[0],y0=+vw[1],k=400/+vw[2],d='';
recs.forEach(function(r){if(r[2]!==null)d+='M'+(24+(r[2]-x0)*k).toFixed(1)+' '+
(24+(y0+ +vw[2]-r[3])*k).toFixed(1)+'h0';});
var p=document.createElementNS('http://www.w3.org/2000/svg','path');p.setAttribute('class','kept');
p.setAttribute('d',d);sc.appendChild(p);}
function showMore(){
var end=Math.min(picked.length,showing+limit),f=document.createDocumentFragment();
for(;showing<end;showing++)f.appendChild(make(picked[showing]));
ul.appendChild(f);more.hidden=showing>=picked.length;
shown.textContent=picked.length+' of '+all.items.length+' shown'+
(showing<picked.length?' (the first '+showing+')':'');}
var named=null;
function viewAll(){
var k=key.value,d=desc.checked?-1:1,s=q.value.toLowerCase();
if(named!==s){named=s;plots(s?all.items.filter(function(r){
return r[8].toLowerCase().indexOf(s)>=0;}):all.items);}
if(!k&&!s){picked=null;ul.textContent='';items.forEach(function(li){ul.appendChild(li);});
more.hidden=true;shown.textContent='';return;}
picked=all.items.filter(function(r){return r[8].toLowerCase().indexOf(s)>=0;});
if(k)picked.sort(function(a,b){return order(a[col[k]],b[col[k]],d)||a[0]-b[0];});
ul.textContent='';showing=0;showMore();}
function sortPage(){
var k=key.value,d=desc.checked?-1:1,v=items.slice();
if(k)v.sort(function(a,b){return order(val(a,k),val(b,k),d)||val(a,'i')-val(b,'i');});
v.forEach(function(li){ul.appendChild(li);});}
function filterPage(){
var s=q.value.toLowerCase(),n=0;
items.forEach(function(li){var m=li.querySelector('.n').textContent.toLowerCase().indexOf(s)>=0;
li.hidden=!m;if(m)n++;});
shown.textContent=n+' of '+items.length+' shown';}
if(all){named='';key.onchange=viewAll;desc.onchange=viewAll;q.oninput=viewAll;
more.onclick=showMore;}
else{key.onchange=sortPage;desc.onchange=sortPage;q.oninput=filterPage;}
var u=new URLSearchParams(location.search);
if(u.has('key')||u.has('q')){key.value=u.get('key')||'';desc.checked=u.get('desc')==='1';
q.value=u.get('q')||'';if(all)viewAll();else{sortPage();filterPage();}}
})();
